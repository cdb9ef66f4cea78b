// launcher: installs updated executables and keeps the agent running.
int main() { return 0; }

// kx_agent: the serial-line gateway program.
int main() { return 0; }

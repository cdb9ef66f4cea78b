// Intentionally empty until this library has sources of its own.

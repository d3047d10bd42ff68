// Owns the test programs' precompiled headers, which are built with this program's options.
int main() { return 0; }

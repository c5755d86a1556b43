// Program entry: hands the command line to start-up.
int main() { return 0; }

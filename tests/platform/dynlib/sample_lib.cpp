// Loaded by the dynamic library tests.
extern "C" {

__attribute__((visibility("default"))) int Twice(int x) {
    return 2 * x;
}

__attribute__((visibility("default"))) int g_counter = 0;

__attribute__((visibility("default"))) int Bump() {
    return ++g_counter;
}
}

// Exports one function of the wintun table and not the others.
extern "C" __attribute__((visibility("default"))) void WintunSetLogger(void*) {}

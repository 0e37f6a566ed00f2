// A program linked against a shared library that its test package does not bring: the dynamic
// loader ends it before main with exit code 127, as a release built against a newer library
// than the user's system would end.
extern "C" int vmr_update_probe_answer();

int main() { return vmr_update_probe_answer() == 42 ? 0 : 1; }

// A shared library that test packages leave out, so that the program linked against it cannot
// start: the dynamic loader ends it with exit code 127.
extern "C" int vmr_update_probe_answer() { return 42; }

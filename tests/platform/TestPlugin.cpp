#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

PLUGIN_EXPORT int KvrTestAnswer() {
    return 42;
}
PLUGIN_EXPORT const char* KvrTestName() {
    return "plugin";
}
// Not exported: the loader must not find it.
extern "C" int KvrTestHidden() {
    return 1;
}

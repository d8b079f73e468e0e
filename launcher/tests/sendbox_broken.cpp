/* sendbox_broken.cpp - a library that only carries a broken dialog
 * template for the consent dialog's tests. */
extern "C" __declspec(dllexport) int sendbox_broken_template(void) { return 1; }

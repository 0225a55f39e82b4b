// The entry of the window's package built as a module, for the program that
// loads it only when a window opens.
#include "hote/hote.h"

extern "C" __attribute__((visibility("default"))) const sorvane::hote::Module* sorvane_hote_module() {
  static const sorvane::hote::Module module{&sorvane::hote::Lancer, &sorvane::hote::Dialogue};
  return &module;
}

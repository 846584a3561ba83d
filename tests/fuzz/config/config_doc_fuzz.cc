// Any text the config service may serve as "server.yaml", or as a JSON body, must decode to a
// document or an error: never a crash, a hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "orvetta/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)share::config::DecodeYaml(text, "yaml");
  (void)orvetta::ParseJsonMap(text);
  (void)orvetta::ParseYamlMap(text);
  return 0;
}

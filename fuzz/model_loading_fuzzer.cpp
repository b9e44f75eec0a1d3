// Model bytes as the library meets them: stored bytes decrypted with both key sets, then loaded;
// and bytes loaded as a plaintext model directly (what a damaged or hostile resource would reach).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "resources/model_data.h"
#include "sys/coreml/model.h"

namespace {

void load(const uint8_t* data, size_t size) {
    std::string error;
    zlk::sys::coreml::Model::fromModelBytes(data, size, {}, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const zlk::resources::KeySet set : {zlk::resources::KeySet::a, zlk::resources::KeySet::b}) {
        const zlk::resources::ModelKey key = zlk::resources::modelKey(set);
        const std::vector<uint8_t> plain = zlk::resources::decryptModelData(data, size, key.key, key.iv);
        if (!plain.empty()) load(plain.data(), plain.size());
    }
    load(data, size);
    return 0;
}

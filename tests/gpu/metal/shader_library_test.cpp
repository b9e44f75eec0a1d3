// The embedded manifest and the kernel table describe the same library.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpu/metal/shader_fixture.h"

namespace zlk::gpu::metal::test {
namespace {

TEST_F(ShaderTest, TheEmbeddedManifestNamesEveryKernelOfTheTable) {
    EXPECT_EQ(library_->version(), shaders::kShaderLibraryVersion);
    std::vector<std::string> table;
    for (const auto& entry : shaders::kernelTable().kernels) table.emplace_back(entry.name);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(library_->functionNames(), table);
    EXPECT_EQ(table.size(), 21u);
}

}  // namespace
}  // namespace zlk::gpu::metal::test

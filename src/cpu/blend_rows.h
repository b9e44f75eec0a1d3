// Row kernels of blendSourceOver. blendRow_C evaluates the integer formula pixel by pixel and is the
// definition of the result; the others must give the same bytes.
#pragma once

#include <cstdint>

namespace zlk::cpu::blend_rows {

using RowFunction = void (*)(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width);

void blendRow_C(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width);
// Runs of opaque bottom pixels take the shortcut of the opaque case, the rest blendRow_C.
void blendRow_Opaque(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width);
// The same with eight pixels per step.
void blendRow_AVX2(const uint8_t* bottom, const uint8_t* top, uint8_t* out, uint32_t width);

}  // namespace zlk::cpu::blend_rows

// The bilateral filter's row data (buffer 0) and, in the column passes, its column data (buffer 1):
// one vec4 per pixel, row after row. A storage-buffer binding may reach less than a large frame's
// data (Vulkan guarantees 128 MiB, 4096 x 2160 pixels of vec4 are more), so the device binds each
// in up to four slices of 1 << grid.sliceShift vec4s: slice 0 at the buffer's own binding, slice s
// at 32 + 8 * (s - 1) + the buffer's index (src/sys/vulkan/pipeline.h). Include after common.glsl.

#ifdef BILATERAL_ROW_PASS
#define ROWS_ACCESS
#else
#define ROWS_ACCESS readonly
#endif
layout(std430, binding = 8) ROWS_ACCESS buffer Rows0 { vec4 t[]; } rows0;
layout(std430, binding = 32) ROWS_ACCESS buffer Rows1 { vec4 t[]; } rows1;
layout(std430, binding = 40) ROWS_ACCESS buffer Rows2 { vec4 t[]; } rows2;
layout(std430, binding = 48) ROWS_ACCESS buffer Rows3 { vec4 t[]; } rows3;

uint sliceOf(uint i) {
    return i >> grid.sliceShift;
}

uint inSlice(uint i) {
    return i & ((1u << grid.sliceShift) - 1u);
}

vec4 rowData(uint i) {
    const uint j = inSlice(i);
    switch (sliceOf(i)) {
        case 0u: return rows0.t[j];
        case 1u: return rows1.t[j];
        case 2u: return rows2.t[j];
        default: return rows3.t[j];
    }
}

#ifdef BILATERAL_ROW_PASS
void setRowData(uint i, vec4 value) {
    const uint j = inSlice(i);
    switch (sliceOf(i)) {
        case 0u: rows0.t[j] = value; break;
        case 1u: rows1.t[j] = value; break;
        case 2u: rows2.t[j] = value; break;
        default: rows3.t[j] = value; break;
    }
}
#else
layout(std430, binding = 9) buffer Columns0 { vec4 t[]; } columns0;
layout(std430, binding = 33) buffer Columns1 { vec4 t[]; } columns1;
layout(std430, binding = 41) buffer Columns2 { vec4 t[]; } columns2;
layout(std430, binding = 49) buffer Columns3 { vec4 t[]; } columns3;

vec4 columnData(uint i) {
    const uint j = inSlice(i);
    switch (sliceOf(i)) {
        case 0u: return columns0.t[j];
        case 1u: return columns1.t[j];
        case 2u: return columns2.t[j];
        default: return columns3.t[j];
    }
}

void setColumnData(uint i, vec4 value) {
    const uint j = inSlice(i);
    switch (sliceOf(i)) {
        case 0u: columns0.t[j] = value; break;
        case 1u: columns1.t[j] = value; break;
        case 2u: columns2.t[j] = value; break;
        default: columns3.t[j] = value; break;
    }
}
#endif

// A read-only view of a time-by-symbol table's values: rows x columns of T
// with element strides, Python-free so native loops take it as it is. A
// column-major block has a row stride of 1 and a column stride of at least the
// row count (a row slice of a block keeps the block's column stride).
#pragma once

#include <cstdint>

namespace pv {

template <typename T>
struct TableView {
    const T* data = nullptr;
    std::int64_t rows = 0, cols = 0;
    std::int64_t rs = 1, cs = 1;  // element strides of rows and columns

    const T& at(std::int64_t i, std::int64_t j) const { return data[i * rs + j * cs]; }
    // Column j; contiguous when rs == 1.
    const T* col(std::int64_t j) const { return data + j * cs; }
    // Column-major with no gap between columns: column j starts at data + j * rows.
    bool dense() const { return rs == 1 && (cols <= 1 || cs == rows); }
};

// A read-only vector of T with an element stride.
template <typename T>
struct VectorView {
    const T* data = nullptr;
    std::int64_t size = 0;
    std::int64_t stride = 1;  // in elements

    const T& operator[](std::int64_t i) const { return data[i * stride]; }
};

}  // namespace pv

/*
 * Builds the matrix as one block of values plus a table of pointers to its row starts, stored only
 * once both allocations succeed.
 */
#include "PixelMatrix.h"

#include <new>

void RIMatrix::clear() {
    rows_.reset();
    values_.reset();
    width_ = -1;
    height_ = -1;
}

bool RIMatrix::SetSize(int width, int height) {
    clear();
    if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide) return false;
    // At most 32767 x 32767 = 1073676289, which fits even a 32-bit size_t.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // new[] without "()" leaves the values uninitialised: every user overwrites them.
    std::unique_ptr<int16_t[]> values(new (std::nothrow) int16_t[count == 0 ? 1 : count]);
    std::unique_ptr<int16_t*[]> rows(new (std::nothrow) int16_t*[height == 0 ? 1 : height]);
    if (!values || !rows) return false;
    for (int r = 0; r < height; ++r) rows[r] = values.get() + static_cast<std::size_t>(r) * width;
    // Moving the owner leaves the block where it is, so the row pointers stay valid.
    values_ = std::move(values);
    rows_ = std::move(rows);
    width_ = static_cast<int16_t>(width);
    height_ = static_cast<int16_t>(height);
    return true;
}

// The one chunking loop and the one retry helper of the boot-loader clients. Every transfer
// that is cut into pieces (lines of a RAM write, checksum blocks, pieces of a flash block)
// walks its pieces with ForEachChunk, and every exchange the other side may ask to repeat
// draws on a RetryBudget through Retry, so limits live in named constants at the call and
// nowhere else.
#ifndef UPDATER_TRANSFERLOOP_H
#define UPDATER_TRANSFERLOOP_H

#include <cstddef>

namespace loaders {

// Calls step(offset, length) for consecutive pieces of at most `piece` bytes that cover
// `total` bytes (nothing for 0), stopping at the first nonzero result, which it returns;
// 0 when every step succeeded. piece must be above 0 (a 0 piece makes no calls).
template <typename Step> int ForEachChunk(size_t total, size_t piece, Step step)
{
    if (piece == 0) return 0;
    for (size_t offset = 0; offset < total; offset += piece) {
        const size_t length = total - offset < piece ? total - offset : piece;
        const int result = step(offset, length);
        if (result != 0) return result;
    }
    return 0;
}

// How many times the other side may ask for an exchange again, shared by every exchange of
// one call. A budget of n allows n - 1 repeats: the nth request exhausts it.
class RetryBudget {
public:
    explicit RetryBudget(int limit) : m_left(limit) {}
    // Takes one unit; false once the budget has dropped below 1.
    bool spend() { return --m_left >= 1; }
    int left() const { return m_left; }

private:
    int m_left;
};

// Runs attempt(again) until it succeeds without asking again. attempt returns 0 or an error
// (returned at once) and sets `again` when the exchange is to be repeated; each repeat
// spends one unit of budget, and when the budget is spent the result is `exhausted`.
template <typename Attempt> int Retry(RetryBudget& budget, int exhausted, Attempt attempt)
{
    for (;;) {
        bool again = false;
        const int result = attempt(again);
        if (result != 0) return result;
        if (!again) return 0;
        if (!budget.spend()) return exhausted;
    }
}

} // namespace loaders

#endif

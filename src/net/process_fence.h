// A memory fence on every thread of the process at once, for a protocol
// whose common side may then do without a fence of its own: a plain store
// and a later load of the common side are ordered, as seen by the caller of
// process_fence, as if a full fence stood between them.
#pragma once

namespace ovra {

// Whether process_fence works here; asked once, at the first call, and the
// same for the rest of the process's life.
bool process_fence_available() noexcept;

// Returns once every running thread of the process has passed a full
// memory fence. Only where process_fence_available() says so.
void process_fence() noexcept;

}  // namespace ovra

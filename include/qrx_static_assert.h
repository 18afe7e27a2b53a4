// Compile-time checks usable from C and C++ alike: the records in include/
// are shared with C callers, so their layout checks cannot use the C++
// keyword directly.
#ifndef QRX_STATIC_ASSERT_H
#define QRX_STATIC_ASSERT_H

#ifdef __cplusplus
#define QRX_STATIC_ASSERT static_assert
#else
#define QRX_STATIC_ASSERT _Static_assert
#endif

#endif  // QRX_STATIC_ASSERT_H

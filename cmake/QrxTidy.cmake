# clang-tidy on the product sources as they compile (QRX_CLANG_TIDY=ON): a
# finding fails the build. tidy-product.sh is handed the source root, so that
# it tells tests, benchmarks and fuzz drivers from product code by their path
# inside the tree, whatever folders the checkout itself lies in.
include_guard(GLOBAL)
if(QRX_CLANG_TIDY)
  find_program(QRX_CLANG_TIDY_EXE NAMES clang-tidy clang-tidy-14 REQUIRED)
  set(CMAKE_CXX_CLANG_TIDY ${CMAKE_CURRENT_LIST_DIR}/tidy-product.sh ${CMAKE_SOURCE_DIR} ${QRX_CLANG_TIDY_EXE})
  set(CMAKE_C_CLANG_TIDY ${CMAKE_CXX_CLANG_TIDY})
endif()

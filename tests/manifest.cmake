# Manifest reader: the decoding table and file loading, then the
# gigabyte-sized and ten-million-level documents on their own.
velmor_test(velmor_manifest_tests unit manifest_test.cpp)
velmor_test(velmor_manifest_large_tests large manifest_large_test.cpp)

# Certificate and private-key parsing: unit tests against OpenSSL and the
# parsers' fuzz target run over its corpus.
vq_add_gtest(cert_parse_tests
  SOURCES cert_parse_test.cpp
  LIBS vq_pkcs11 OpenSSL::Crypto
  LABELS pkcs11)

add_executable(cert_parse_fuzz cert_parse_fuzz.cpp)
target_link_libraries(cert_parse_fuzz PRIVATE vq_pkcs11 vq_fuzz_main)
add_test(NAME cert_parse_fuzz_corpus
  COMMAND cert_parse_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/cert_parse_corpus)
set_tests_properties(cert_parse_fuzz_corpus PROPERTIES LABELS "unit;fuzz;pkcs11")

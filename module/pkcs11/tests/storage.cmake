# Token storage: record parsers (unit tests and fuzz target over a corpus)
# and the storage of every object class against the virtual token.
vq_add_gtest(storage_records_tests
  SOURCES storage_records_test.cpp
  LIBS vq_pkcs11 OpenSSL::Crypto
  LABELS pkcs11)

add_executable(storage_records_fuzz storage_records_fuzz.cpp)
target_link_libraries(storage_records_fuzz PRIVATE vq_pkcs11 vq_fuzz_main)
add_test(NAME storage_records_fuzz_corpus
  COMMAND storage_records_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/storage_records_corpus)
set_tests_properties(storage_records_fuzz_corpus PROPERTIES LABELS "unit;fuzz;pkcs11")

vq_add_vtoken_gtest(storage_e2e_tests
  SOURCES storage_e2e_test.cpp
  LIBS token_test_card
  LABELS pkcs11)
target_include_directories(storage_e2e_tests PRIVATE ${VQ_SETTINGS_DIR})

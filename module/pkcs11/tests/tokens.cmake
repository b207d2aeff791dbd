# Tokens, PINs and the token manager: unit tests without a card, and tests
# against the virtual token through pcscd.
vq_add_gtest(pkcs11_token_tests
  SOURCES token_unit_test.cpp slot_test.cpp
  LIBS vq_pkcs11
  LABELS pkcs11)

# Fuzz target of the device-list walk, run over its corpus by a plain driver.
add_executable(device_list_fuzz device_list_fuzz.cpp)
target_link_libraries(device_list_fuzz PRIVATE vq_pkcs11 vq_fuzz_main)
add_test(NAME device_list_fuzz_corpus
  COMMAND device_list_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/device_list_corpus)
set_tests_properties(device_list_fuzz_corpus PROPERTIES LABELS "unit;fuzz;pkcs11")

add_library(token_test_card STATIC token_test_card.cpp)
target_include_directories(token_test_card PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tools/vtoken)
target_link_libraries(token_test_card PUBLIC vq_pkcs11 vtoken_client OpenSSL::Crypto)

vq_add_vtoken_gtest(pkcs11_token_e2e_tests
  SOURCES token_e2e_test.cpp
  LIBS token_test_card
  LABELS pkcs11)
vq_add_vtoken_gtest(pkcs11_token_slot_tests
  SOURCES token_slot_test.cpp
  LIBS token_test_card
  LABELS pkcs11
  HARNESS_OPTIONS --other-reader --other-card)

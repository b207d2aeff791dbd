# Certificate and key file reader and the user's certificate store: static
# libraries without Qt widgets, with their tests and the reader's fuzz target.
# Included from the manager's CMakeLists.txt.
find_package(Qt5 5.12 REQUIRED COMPONENTS Core)
pkg_check_modules(NSS REQUIRED IMPORTED_TARGET nss)

add_library(tavrik_cert_reader STATIC ${CMAKE_CURRENT_LIST_DIR}/cert_reader.cpp)
target_include_directories(tavrik_cert_reader PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrik_cert_reader PUBLIC Qt5::Core OpenSSL::Crypto)

add_library(tavrik_keychain STATIC ${CMAKE_CURRENT_LIST_DIR}/nss_keychain.cpp)
target_include_directories(tavrik_keychain PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrik_keychain PUBLIC Qt5::Core PRIVATE PkgConfig::NSS)

vq_add_gtest(manager_cert_reader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cert_reader_test.cpp
  LIBS tavrik_cert_reader
  LABELS manager)
vq_add_gtest(manager_keychain_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/keychain_test.cpp
  LIBS tavrik_keychain OpenSSL::Crypto
  LABELS manager)

add_executable(cert_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/cert_reader_fuzz.cpp)
target_link_libraries(cert_reader_fuzz PRIVATE tavrik_cert_reader vq_fuzz_main)
add_test(NAME cert_reader_fuzz_corpus
  COMMAND cert_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/cert_reader_corpus)
set_tests_properties(cert_reader_fuzz_corpus PROPERTIES LABELS "unit;fuzz;manager")

# The libsecret keychain against a private D-Bus session with its own GNOME Keyring daemon.
# Included from tests/e2e/CMakeLists.txt, which is only read when the GTK backend (and with it
# libsecret) is built.
find_program(ZELK_DBUS_RUN_SESSION dbus-run-session)
find_program(ZELK_GNOME_KEYRING_DAEMON gnome-keyring-daemon)
add_executable(e2e_secret_keychain_test "${CMAKE_CURRENT_LIST_DIR}/secret_keychain_test.cpp"
               "${CMAKE_CURRENT_LIST_DIR}/keyring_daemon.cpp")
target_link_libraries(e2e_secret_keychain_test PRIVATE zelk_gtk zelk_test_support GTest::gtest PkgConfig::LIBSECRET)
zelk_test_code(e2e_secret_keychain_test)
if(ZELK_DBUS_RUN_SESSION AND ZELK_GNOME_KEYRING_DAEMON)
  add_test(NAME e2e_secret_keychain COMMAND e2e_secret_keychain_test)
  set_tests_properties(e2e_secret_keychain PROPERTIES LABELS e2e TIMEOUT 240)
else()
  message(WARNING "dbus-run-session or gnome-keyring-daemon is missing: the keychain end-to-end test is not registered")
endif()

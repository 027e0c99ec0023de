# Tests left out of the Windows build under Wine, each with the reason: a list per test executable
# (ZTS_WINE_EXCLUDED_<executable>) of GoogleTest name patterns; see tests/CMakeLists.txt. What the
# Windows build does instead is checked in the windows_test.cpp files.

# The Linux build's version "1.21.2" and default open command "xdg-open"; the Windows build has
# "1.21" and "start" (tests/unit/launcher/windows_test.cpp).
set(ZTS_WINE_EXCLUDED_unit_launcher_command_line_test
  CommandLine.NoArgumentsKeepsTheDefaults
  CommandLine.UnmatchedArgumentsAreIgnored
  CommandLine.HelpTextExactBytes)

# No OpenSSL DLLs exist in the test prefix, and the certificates come from the openssl command.
# The Windows library names are checked in tests/engine/windows_test.cpp.
set(ZTS_WINE_EXCLUDED_engine_tls_test "*")

# File names with "<", ">" and a double quote cannot exist on Windows file systems.
set(ZTS_WINE_EXCLUDED_engine_webdav_test
  webdav.propfind_hrefs_are_encoded_and_the_document_is_valid_xml)

# The expected texts are Linux's: "No such file or directory" where Windows reports its own
# message for a missing file.
set(ZTS_WINE_EXCLUDED_engine_auth_test
  auth_test.a_protect_uri_file_that_is_gone_refuses_and_is_logged
  auth_test.global_auth_file_protects_every_request
  auth_test.a_missing_global_auth_file_stops_the_start)

# The expected time text comes from the runtime's strftime, whose "%z" on Windows is the zone's
# name; the log writes the offset (tests/engine/windows_test.cpp).
set(ZTS_WINE_EXCLUDED_engine_access_test access_log_test.fields_of_each_line)

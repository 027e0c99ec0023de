# Tests left out of the Windows build under Wine, each with the reason: whole test executables that
# are not built (ZTS_WINE_NOT_BUILT), and per executable a list of GoogleTest name patterns
# (ZTS_WINE_EXCLUDED_<executable>); see tests/CMakeLists.txt. What the Windows build does instead
# is checked in the windows_test.cpp files and by tests/windows/e2e-under-wine.

# Written against POSIX calls throughout: file descriptors and sockets closed with close(), Unix
# domain sockets, utimensat, symlink, openat and file modes. Their requests are among those the
# end-to-end comparison sends to both builds.
set(ZTS_WINE_NOT_BUILT
  engine_context_test
  engine_file_response_test
  engine_listener_test
  engine_listing_test
  # Its fixture makes a folder whose name holds a line feed, which no Windows file name can.
  engine_dispatch_test
  # Resource faults made with POSIX means: a tmpfs mount, setrlimit on descriptors, resets through
  # SO_LINGER on raw descriptors.
  engine_faults_test
  # The attack table's fixture holds file names with "<", ">" and quotes (markup in listings and
  # PROPFIND), which Windows file systems refuse, and makes links and a folder entry no path
  # reaches with symlink and openat; the Windows-only refusals are covered in
  # tests/engine/windows_test.cpp and by tests/windows/e2e-under-wine.
  engine_attack_test)

# The Linux build's version "1.21.2" and default open command "xdg-open"; the Windows build has
# "1.21" and "start" (tests/unit/launcher/windows_test.cpp).
set(ZTS_WINE_EXCLUDED_unit_launcher_command_line_test
  command_line.no_arguments_keeps_the_defaults
  command_line.unmatched_arguments_are_ignored
  command_line.help_text_exact_bytes)

# No OpenSSL DLLs exist in the test prefix, and the certificates come from the openssl command.
# The Windows library names are checked in tests/engine/windows_test.cpp.
set(ZTS_WINE_EXCLUDED_engine_tls_test "*")
# The same for HTTP/2, whose clients (curl, nghttp, python3's h2) run on the Linux side; the
# Windows program's HTTP/2 is checked by tests/windows/e2e-under-wine.
set(ZTS_WINE_EXCLUDED_engine_http2_test "*")
set(ZTS_WINE_EXCLUDED_engine_http2_attack_test "*")

# File names with "<", ">" and a double quote cannot exist on Windows file systems.
set(ZTS_WINE_EXCLUDED_engine_webdav_test
  webdav.propfind_hrefs_are_encoded_and_the_document_is_valid_xml)

# The expected texts are Linux's: "No such file or directory" where Windows reports its own
# message for a missing file.
set(ZTS_WINE_EXCLUDED_engine_auth_test
  auth.a_protect_uri_file_that_is_gone_refuses_and_is_logged
  auth.global_auth_file_protects_every_request
  auth.a_missing_global_auth_file_stops_the_start)

# The expected time text comes from the runtime's strftime, whose "%z" on Windows is the zone's
# name, and the line pattern takes no CR, while log files are text files ending their lines in
# CR LF on Windows; the Windows log line is checked in tests/engine/windows_test.cpp.

# The error log is a text file, so its lines end in CR LF on Windows; the test looks for "]\n".
set(ZTS_WINE_EXCLUDED_engine_connection_io_test connection_io.long_detail_is_cut_to_8191_bytes)

set(ZTS_WINE_EXCLUDED_engine_access_test
  access_log.fields_of_each_line
  access_log.a_kept_alive_connection_logs_one_time)


# No OpenSSL DLLs exist in the test prefix; what fails without them is checked in the first case.
set(ZTS_WINE_EXCLUDED_unit_platform_openssl_library_test
  openssl_library.later_names_are_tried_and_every_name_must_resolve
  openssl_library.both_libraries_load_as_a_pair
  openssl_library.optional_functions_may_be_absent)

# diagnose and check-screen: the whole report against its goldens (text and JSON) and the
# screen check's exit codes, each test in private namespaces of its own.
velmora_test(connect_diagnose_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnose_test.cpp
  DEPS velmora_connect_app velmora_testkit velmora_linkserver velmora_svcmgr_sandbox)
target_compile_definitions(connect_diagnose_test PRIVATE
  DIAGNOSE_GOLDENS="${CMAKE_CURRENT_LIST_DIR}/diagnose_goldens")
# Designated initializers leave the defaulted fields out on purpose.
target_compile_options(connect_diagnose_test PRIVATE -Wno-missing-field-initializers)

velmora_test(connect_checkscreen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkscreen_test.cpp
  DEPS velmora_connect_app velmora_testkit velmora_svcmgr_sandbox
  LABELS e2e)

# The real program on an installed, linked computer with the real services.
velmora_test(connect_diagnose_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnose_e2e_test.cpp
  DEPS velmora_connect_app velmora_connect_install_testkit velmora_connect_process_testkit
       velmora_svcmgr_sandbox velmora_linkserver
  LABELS e2e TIMEOUT 300)
add_dependencies(connect_diagnose_e2e_test velmora-connect velmora-screen-launcher velmora-screen
                 velmora-svcmgr velmora-msiexec velmora-vncserver)
target_compile_definitions(connect_diagnose_e2e_test PRIVATE
  PACKAGE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/package"
  BUILD_DIR="${CMAKE_BINARY_DIR}"
  SVCMGR_PROGRAM="$<TARGET_FILE:velmora-svcmgr>"
  MSIEXEC_PROGRAM="$<TARGET_FILE:velmora-msiexec>"
  VNCSERVER_PROGRAM="$<TARGET_FILE:velmora-vncserver>")

velmora_fuzz_target(connect_diagnose_args_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnose_args_fuzz.cpp
  DEPS velmora_connect_app RUNS 10000)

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

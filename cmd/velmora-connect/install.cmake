# The install and uninstall commands live in the connector's library; they build on the update
# transaction, the screen server's setup and the screen-port detection.
target_link_libraries(velmora_connect_app PUBLIC velmora_connect_update velmora_tightvnc
                      velmora_screen velmora_connect_options)

# The option parser of the commands that take options, small enough to fuzz on its own.
velmora_module(connect_options
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  DEPS velmora_base fmt::fmt)
velmora_test(connect_options_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
  DEPS velmora_connect_options)
velmora_fuzz_target(connect_options_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_fuzz.cpp
  LIBS velmora_connect_options)

# The commands as an administrator meets them: the programs laid out by the package step, the
# service manager, the installer and the screen server's service as real processes in private
# namespaces.
add_library(velmora_connect_install_testkit STATIC ${CMAKE_CURRENT_LIST_DIR}/install_testkit.cpp)
target_link_libraries(velmora_connect_install_testkit PUBLIC velmora_options velmora_tightvnc
                      velmora_service_control velmora_svcmgr_sandbox)

velmora_test(connect_install_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_e2e_test.cpp
  DEPS velmora_connect_app velmora_connect_install_testkit velmora_svcmgr_sandbox
  LABELS e2e TIMEOUT 300)
add_dependencies(connect_install_test velmora-connect velmora-screen-launcher velmora-screen
                 velmora-svcmgr velmora-msiexec velmora-vncserver)
target_compile_definitions(connect_install_test PRIVATE
  PACKAGE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/package"
  BUILD_DIR="${CMAKE_BINARY_DIR}"
  SVCMGR_PROGRAM="$<TARGET_FILE:velmora-svcmgr>"
  MSIEXEC_PROGRAM="$<TARGET_FILE:velmora-msiexec>"
  VNCSERVER_PROGRAM="$<TARGET_FILE:velmora-vncserver>")

# The crash matrix through install itself, built twice: a sample of each run in every run of
# the tests, every kill point under the label matrix.
foreach(variant IN ITEMS sample whole)
  if(variant STREQUAL "sample")
    set(name install_crash_test)
    set(samples 1)
    set(labels e2e)
    set(timeout 300)
  else()
    set(name install_crash_matrix)
    set(samples 0)
    set(labels matrix)
    set(timeout 14400)
  endif()
  velmora_test(${name}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_crash_test.cpp
    DEPS velmora_connect_update velmora_connect_install_testkit velmora_svcmgr_sandbox
    LABELS ${labels} TIMEOUT ${timeout})
  add_dependencies(${name} velmora-connect velmora-screen-launcher velmora-screen velmora-svcmgr
                   velmora-msiexec velmora-vncserver)
  target_compile_definitions(${name} PRIVATE
    INSTALL_CRASH_SAMPLES=${samples}
    PACKAGE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/package"
    BUILD_DIR="${CMAKE_BINARY_DIR}"
    SVCMGR_PROGRAM="$<TARGET_FILE:velmora-svcmgr>"
    MSIEXEC_PROGRAM="$<TARGET_FILE:velmora-msiexec>"
    VNCSERVER_PROGRAM="$<TARGET_FILE:velmora-vncserver>")
endforeach()

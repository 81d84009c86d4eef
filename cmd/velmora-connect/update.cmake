# The update transaction and the recover command, as a library of their own; the connector's
# CMakeLists includes this file.
velmora_module(connect_update
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update.cpp ${CMAKE_CURRENT_LIST_DIR}/update_lock_posix.cpp
          ${CMAKE_CURRENT_LIST_DIR}/update_system.cpp ${CMAKE_CURRENT_LIST_DIR}/recover.cpp
  DEPS velmora_svcswitch velmora_pkgmanifest velmora_store velmora_service_control fmt::fmt)
# The recover command is one of the connector's.
target_link_libraries(velmora_connect_app PUBLIC velmora_connect_update)

velmora_test(connect_update_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  DEPS velmora_connect_update velmora_winacl)

# The crash matrix: a driver of the transaction, the program the version folders hold, and the
# test, built twice: a sample of every seventh kill point in every run, the whole matrix under
# the label matrix.
add_executable(update_crash_driver ${CMAKE_CURRENT_LIST_DIR}/update_crash_driver.cpp)
target_link_libraries(update_crash_driver PRIVATE velmora_options velmora_connect_update)
add_executable(update_crash_service ${CMAKE_CURRENT_LIST_DIR}/update_crash_service.cpp)
target_link_libraries(update_crash_service PRIVATE velmora_options velmora_service)
foreach(variant IN ITEMS sample whole)
  if(variant STREQUAL "sample")
    set(name update_crash_test)
    set(test SampledKillsAreRecovered)
    set(stride 7)
    set(labels e2e)
    set(timeout 300)
  else()
    set(name update_crash_matrix)
    set(test EveryKillIsRecovered)
    set(stride 1)
    set(labels matrix)
    set(timeout 3600)
  endif()
  velmora_test(${name}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_crash_test.cpp
    DEPS velmora_connect_update velmora_svcmgr_sandbox velmora_service_control
    LABELS ${labels} TIMEOUT ${timeout})
  add_dependencies(${name} velmora-svcmgr update_crash_driver update_crash_service)
  target_compile_definitions(${name} PRIVATE
    UPDATE_CRASH_STRIDE=${stride}
    UPDATE_CRASH_TEST=${test}
    SVCMGR_PROGRAM="$<TARGET_FILE:velmora-svcmgr>"
    UPDATE_CRASH_DRIVER="$<TARGET_FILE:update_crash_driver>"
    UPDATE_CRASH_SERVICE="$<TARGET_FILE:update_crash_service>")
endforeach()

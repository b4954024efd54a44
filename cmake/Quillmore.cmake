# Build helpers shared by every folder of the tree.

# One library per subsystem folder: every .cpp/.c file of the folder and its subfolders.
# A folder without sources yet becomes an interface library so that its users link already.
function(quillmore_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# Tests of one folder, by tier (a CTest label each):
#   *_test.cpp         unit    no root, no devices
#   *_device_test.cpp  device  root and loop devices
#   *_vm_test.cpp      vm      libguestfs with a kernel that has an HFS+ driver
# Each tier of a folder is one GoogleTest executable, named <prefix>_<tier>_tests; DEPENDS names
# the built programs that its tests run. SERIAL_DEVICE runs the device tier alone, for tests that
# look at every disk of the machine and would see the devices of tests running beside them. COST
# starts the folder's tests before cheaper ones in a parallel run: tests that mostly wait then
# overlap the others instead of lengthening the run.
function(quillmore_tests prefix)
  cmake_parse_arguments(ARG "SERIAL_DEVICE" "COST" "LINKS;DEPENDS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(unit "")
  set(device "")
  set(vm "")
  foreach(f ${all})
    if(f MATCHES "_device_test\\.cpp$")
      list(APPEND device ${f})
    elseif(f MATCHES "_vm_test\\.cpp$")
      list(APPEND vm ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  foreach(tier unit device vm)
    if(${tier})
      set(exe ${prefix}_${tier}_tests)
      add_executable(${exe} ${${tier}})
      target_link_libraries(${exe} PRIVATE ${ARG_LINKS} quillmore_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      # Test sources are mostly test-framework templates: parsed once through a precompiled
      # header, optimised lightly, with line tables only (enough for a sanitizer's report), they
      # build in a fraction of the time. The code under test keeps the project's flags.
      target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      target_compile_options(${exe} PRIVATE -O1 -g1)
      if(ARG_DEPENDS)
        add_dependencies(${exe} ${ARG_DEPENDS})
      endif()
      set(timeout 600)
      set(serial FALSE)
      if(tier STREQUAL "vm")
        set(timeout 1800)
        set(serial TRUE)  # one appliance at a time: each start takes most of a core for 20 s
      elseif(tier STREQUAL "device" AND ARG_SERIAL_DEVICE)
        set(serial TRUE)
      endif()
      set(cost "")
      if(ARG_COST)
        set(cost COST ${ARG_COST})
      endif()
      gtest_discover_tests(${exe}
        PROPERTIES LABELS ${tier} TIMEOUT ${timeout} RUN_SERIAL ${serial} ${cost}
        DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()

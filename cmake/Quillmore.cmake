# Build helpers shared by every folder of the tree.

# One library per subsystem folder: every .cpp/.c file of the folder and its subfolders, except
# those of a subfolder with a CMakeLists.txt of its own, which makes its own library.
# A folder without sources yet becomes an interface library so that its users link already.
function(quillmore_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${own_lists})
    get_filename_component(own_dir ${list_file} DIRECTORY)
    foreach(source ${sources})
      string(FIND "${source}" "${own_dir}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM sources ${source})
      endif()
    endforeach()
  endforeach()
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
# the built programs that its tests run. COST starts the folder's tests before cheaper ones in a
# parallel run: tests that mostly wait then overlap the others instead of lengthening the run.
#
# A device test owns the devices it makes: no other test's process may open them meanwhile, or
# its exclusive open, partx or eject fails. A test that looks at every disk of the machine (the
# registry over the machine, which probes each disk as it comes; a disk listing; the whole tool,
# which searches every disk) opens them all. EVERY_DISK names the device-test files of such tests
# (file names or wildcards); they form executables of their own, <prefix>_every_disk_device_tests
# (and <prefix>_threaded_every_disk_device_tests), labelled "device" like the others. The two
# kinds never run together, through CTest resource locks that make a lock of readers and one
# writer: there are quillmore_disk_slots locks of the machine's disks; a test of every disk takes
# them all, any other device test one of them (chosen by its name), so device tests run beside
# each other and unit tests run beside anything.
#
# THREADED_DEVICE names the device-test files of threaded code (file names or wildcards, such as
# "*_device_test.cpp" for a whole folder): tests where the machine's real devices and kernel events
# meet the code's own threads (the media controller, its event source, the block-device tracker).
# They form one more executable, <prefix>_threaded_device_tests, labelled "device" and "threads".
# Every unit test runs under ThreadSanitizer, and so, as root, does every test labelled "threads"
# (scripts/test); whatever starts a thread and needs a device belongs here.
#
# Each label L has a target L_tests that builds every executable with that label: the sanitizer
# builds take their selection from these targets (scripts/build), the sanitizer stages theirs from
# the same labels (scripts/test). An executable that a stage selects but that was not built stays
# in CTest as "<executable>_NOT_BUILT" with the executable's labels: that stage's run fails and
# names it. One that was built but holds no test has no CTest entry; the build's list of test
# executables (quillmore_label_targets) names it, and that stage's run fails too.
# The precompiled test-framework header that every test executable uses, made once, with the
# flags of a test executable (an executable of its own: a library's code is compiled
# differently, and its header would not fit).
function(quillmore_test_header_target)
  if(TARGET quillmore_test_header)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/quillmore_test_header.cpp)
  file(WRITE ${source} "// The precompiled header's own program; it does nothing.\nint main() { return 0; }\n")
  add_executable(quillmore_test_header ${source})
  target_link_libraries(quillmore_test_header PRIVATE quillmore_test_support GTest::gtest GTest::gmock)
  target_precompile_headers(quillmore_test_header PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(quillmore_test_header PRIVATE -O1 -g1)
endfunction()

function(quillmore_tests prefix)
  cmake_parse_arguments(ARG "" "COST" "LINKS;DEPENDS;THREADED_DEVICE;EVERY_DISK" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(unit "")
  set(device "")
  set(threaded_device "")
  set(every_disk_device "")
  set(threaded_every_disk_device "")
  set(vm "")
  foreach(f ${all})
    if(f MATCHES "_device_test\\.cpp$")
      quillmore_file_matches(threaded ${f} ${ARG_THREADED_DEVICE})
      quillmore_file_matches(every_disk ${f} ${ARG_EVERY_DISK})
      set(tier device)
      if(every_disk)
        set(tier every_disk_device)
      endif()
      if(threaded)
        set(tier threaded_${tier})
      endif()
      list(APPEND ${tier} ${f})
    elseif(f MATCHES "_vm_test\\.cpp$")
      list(APPEND vm ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  # A name that matches no file is a test that would quietly leave its stage, or run beside others.
  quillmore_check_file_patterns(THREADED_DEVICE "${threaded_device};${threaded_every_disk_device}" ${ARG_THREADED_DEVICE})
  quillmore_check_file_patterns(EVERY_DISK "${every_disk_device};${threaded_every_disk_device}" ${ARG_EVERY_DISK})
  foreach(tier unit device threaded_device every_disk_device threaded_every_disk_device vm)
    if(NOT ${tier})
      continue()
    endif()
    set(exe ${prefix}_${tier}_tests)
    add_executable(${exe} ${${tier}})
    target_link_libraries(${exe} PRIVATE ${ARG_LINKS} quillmore_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    # Test sources are mostly test-framework templates: parsed once through a precompiled
    # header, optimised lightly, with line tables only (enough for a sanitizer's report), they
    # build in a fraction of the time. The code under test keeps the project's flags. Every
    # test executable shares one precompiled header: each of its own took as long to make as
    # a large source file.
    quillmore_test_header_target()
    target_precompile_headers(${exe} REUSE_FROM quillmore_test_header)
    target_compile_options(${exe} PRIVATE -O1 -g1)
    if(ARG_DEPENDS)
      add_dependencies(${exe} ${ARG_DEPENDS})
    endif()
    set(labels ${tier})
    set(timeout 600)
    set(serial FALSE)
    set(disks "")
    if(tier STREQUAL "vm")
      set(timeout 1800)
      set(serial TRUE)  # one appliance at a time: each start takes most of a core for 20 s
    endif()
    if(tier MATCHES "every_disk_device$")
      set(disks every)
    elseif(tier MATCHES "device$")
      set(disks own)
    endif()
    if(tier MATCHES "device$")
      set(labels device)
    endif()
    if(tier MATCHES "^threaded_")
      list(APPEND labels threads)
    endif()
    set(cost "")
    if(ARG_COST)
      set(cost COST ${ARG_COST})
    endif()
    gtest_discover_tests(${exe}
      PROPERTIES TIMEOUT ${timeout} RUN_SERIAL ${serial} ${cost}
      TEST_LIST ${exe}_TESTS
      DISCOVERY_TIMEOUT 60)
    quillmore_test_labels(${exe} "${labels}" "${disks}")
    string(REPLACE ";" "," listed_labels "${labels}")
    set_property(GLOBAL APPEND PROPERTY QUILLMORE_TEST_EXECUTABLES "${exe}\t${listed_labels}")
    set_property(GLOBAL APPEND PROPERTY QUILLMORE_TEST_SOURCES ${${tier}})
    foreach(label ${labels})
      set_property(GLOBAL APPEND PROPERTY QUILLMORE_TESTS_LABELLED_${label} ${exe})
      set_property(GLOBAL APPEND PROPERTY QUILLMORE_TEST_LABELS ${label})
    endforeach()
  endforeach()
endfunction()

# Fails the configuration when one of the wildcard patterns given for OPTION matches none of
# `files` (a list).
function(quillmore_check_file_patterns option files)
  foreach(pattern ${ARGN})
    set(found FALSE)
    foreach(f ${files})
      quillmore_file_matches(found_here ${f} ${pattern})
      if(found_here)
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${option} ${pattern} names no device test of ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()

# Sets `out` to TRUE when the file name of `file` matches one of the wildcard patterns.
function(quillmore_file_matches out file)
  get_filename_component(name ${file} NAME)
  foreach(pattern ${ARGN})
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    if(name MATCHES "^${regex}$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# How many locks of the machine's disks there are (see quillmore_tests): as many device tests
# as this may run at once, when their names fall on different locks.
set(quillmore_disk_slots 8)

# The labels of an executable's tests, given here rather than through gtest_discover_tests, whose
# properties cannot hold a list (two labels), and their locks of the machine's disks (`disks`:
# "every" for tests that look at every disk, "own" for other device tests, empty for none). Until
# the executable is built, the discovery registers one placeholder test for it,
# "<executable>_NOT_BUILT", which gets the same labels: a run that selects the executable and
# finds it missing fails with its name, where a placeholder without labels would be passed over in
# silence. This runs in CTest right after the discovery's own file, which defines the list of the
# executable's tests once the executable was built.
function(quillmore_test_labels exe labels disks)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(GET includes -1 discovery_include)
  string(REGEX REPLACE "_include\\.cmake$" "_tests.cmake" discovered "${discovery_include}")
  if(discovered STREQUAL discovery_include)
    message(FATAL_ERROR "The test discovery of ${exe} is not where it was expected: ${discovery_include}")
  endif()
  math(EXPR last_slot "${quillmore_disk_slots} - 1")
  set(every_slot "")
  foreach(slot RANGE ${last_slot})
    list(APPEND every_slot "machine_disks_${slot}")
  endforeach()
  set(content "if(EXISTS \"${discovered}\")\n")
  string(APPEND content "  if(${exe}_TESTS)\n")
  string(APPEND content "    set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\")\n")
  if(disks STREQUAL "every")
    string(APPEND content "    set_tests_properties(\${${exe}_TESTS} PROPERTIES RESOURCE_LOCK \"${every_slot}\")\n")
  elseif(disks STREQUAL "own")
    string(APPEND content
      "    foreach(test IN LISTS ${exe}_TESTS)\n"
      "      string(MD5 hash \"\${test}\")\n"
      "      string(SUBSTRING \"\${hash}\" 0 2 byte)\n"
      "      math(EXPR slot \"0x\${byte} % ${quillmore_disk_slots}\")\n"
      "      set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK machine_disks_\${slot})\n"
      "    endforeach()\n")
  endif()
  string(APPEND content "  endif()\n")
  string(APPEND content "else()\n")
  string(APPEND content "  set_tests_properties(${exe}_NOT_BUILT PROPERTIES LABELS \"${labels}\")\n")
  string(APPEND content "endif()\n")
  set(labels_include "${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake")
  file(WRITE "${labels_include}" "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_include}")
endfunction()

# The targets <label>_tests, one per label of the test executables, and the build's lists of its
# test executables and their sources. test-executables.tsv (a line each: its name, a tab and its
# labels separated by commas) is what scripts/tally-tests checks a run against: an executable that
# holds no test has no CTest entry at all, and only this list shows that a run selected it.
# test-sources.txt (a line each, from the top of the source tree) is what scripts/check-layout
# checks the tests under tests/ against: a test in a file of another name, or in a folder that the
# build never enters, is compiled into no executable and would never run. Called once, after every
# folder's tests.
function(quillmore_label_targets)
  get_property(executables GLOBAL PROPERTY QUILLMORE_TEST_EXECUTABLES)
  list(JOIN executables "\n" listing)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-executables.tsv CONTENT "${listing}\n" @ONLY)
  get_property(sources GLOBAL PROPERTY QUILLMORE_TEST_SOURCES)
  set(relative "")
  foreach(source ${sources})
    file(RELATIVE_PATH source ${CMAKE_SOURCE_DIR} ${source})
    list(APPEND relative ${source})
  endforeach()
  list(SORT relative)
  list(JOIN relative "\n" listing)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-sources.txt CONTENT "${listing}\n" @ONLY)
  get_property(labels GLOBAL PROPERTY QUILLMORE_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    get_property(executables GLOBAL PROPERTY QUILLMORE_TESTS_LABELLED_${label})
    add_custom_target(${label}_tests)
    add_dependencies(${label}_tests ${executables})
  endforeach()
endfunction()

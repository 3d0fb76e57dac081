# Included by CTest after a program's discovered cases (NAME, EXE, WORKDIR,
# LABELS, CASES, TIMEOUT, PROCESSORS, LOCKS, ENVIRONMENT set): registers the tests
# <NAME>.shard<i>, the program's cases split into shards of at most CASES,
# each shard one run of the program with GoogleTest's sharding variables set.
# A program not built yet has no case list: its discovery registered
# <NAME>_NOT_BUILT instead.
list(LENGTH ${NAME}_TESTS count)
math(EXPR shards "(${count} + ${CASES} - 1) / ${CASES}")
if(shards GREATER 0)
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test("${NAME}.shard${i}" "${EXE}")
    set(env "GTEST_TOTAL_SHARDS=${shards}" "GTEST_SHARD_INDEX=${i}" ${ENVIRONMENT})
    set_tests_properties("${NAME}.shard${i}" PROPERTIES
      LABELS "${LABELS}"
      TIMEOUT ${TIMEOUT}
      WORKING_DIRECTORY "${WORKDIR}"
      ENVIRONMENT "${env}"
      PROCESSORS ${PROCESSORS}
      RESOURCE_LOCK "${LOCKS}")
  endforeach()
endif()

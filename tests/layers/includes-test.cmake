# The include check against small trees, one case each: a wrong include must stop the
# build, and what the map allows must pass, however the include is written.
#
#   cmake -DCHECK=cmake/CheckIncludes.cmake -DMAP=<build folder>/include-map.cmake -DSOURCE=<source folder>
#         -DWORK=<scratch folder> -P tests/layers/includes-test.cmake
#
# The map is the build's own: what each layer may include follows from the targets' link
# lines, so a case fails when a link line changes what a layer stands on.
cmake_minimum_required(VERSION 3.25)

# <what the case shows>|<including file>|<the include as written>|<included file>|refused or passes
set(cases
  "the core may not include the gate|src/doctor.cpp|\"gate/screen.hpp\"|src/gate/screen.hpp|refused"
  "the core may not include the gate by an angle-bracket include|src/paths.cpp|<gate/phones.hpp>|src/gate/phones.hpp|refused"
  "the core may not include the terminal|src/checks.cpp|\"cli/output.hpp\"|src/cli/output.hpp|refused"
  "the core may not include the desktop, even by a relative path|src/paths.cpp|\"../desktop/handle.hpp\"|desktop/handle.hpp|refused"
  "the core may not include the desktop by an angle-bracket relative path|src/paths.cpp|<../desktop/handle.hpp>|desktop/handle.hpp|refused"
  "the gate stands on the core|src/gate/router.cpp|\"fsutil.hpp\"|src/fsutil.hpp|passes"
  "the gate stands on the core, by an angle-bracket include too|src/gate/router.cpp|<fsutil.hpp>|src/fsutil.hpp|passes"
  "the gate may not include the terminal|src/gate/control.cpp|\"cli/context.hpp\"|src/cli/context.hpp|refused"
  "the service entry starts the gate|src/gate/runner.cpp|\"gate/service.hpp\"|src/gate/service.hpp|passes"
  "the terminal reaches the gate through its service entry|src/cli/program.cpp|\"gate/runner.hpp\"|src/gate/runner.hpp|passes"
  "the terminal may not reach behind the service entry|src/cli/setup_steps.cpp|\"gate/settings.hpp\"|src/gate/settings.hpp|refused"
  "the terminal may not reach behind the service entry by an angle-bracket include|src/cli/setup_steps.cpp|<gate/settings.hpp>|src/gate/settings.hpp|refused"
  "the terminal stands on the core|src/cli/commands.cpp|\"doctor.hpp\"|src/doctor.hpp|passes"
  "the desktop core stands on the core|desktop/commands/projects.cpp|\"screen_probe.hpp\"|src/screen_probe.hpp|passes"
  "the desktop core may not include the gate|desktop/diagnostics/mask.cpp|\"gate/phones.hpp\"|src/gate/phones.hpp|refused"
  "the desktop core may not include the gate by an angle-bracket include|desktop/diagnostics/mask.cpp|<gate/phones.hpp>|src/gate/phones.hpp|refused"
  "the desktop core may not include the service entry|desktop/startup.cpp|\"gate/runner.hpp\"|src/gate/runner.hpp|refused"
  "the desktop core may not include the window system|desktop/handle.hpp|\"shell/run.hpp\"|desktop/shell/run.hpp|refused"
  "the desktop core may not include the window system by an angle-bracket include|desktop/handle.hpp|<shell/run.hpp>|desktop/shell/run.hpp|refused"
  "a neighbour named bare is found in the including file's folder|desktop/commands/agent.cpp|\"bodies.hpp\"|desktop/commands/bodies.hpp|passes"
  "the window system stands on the desktop core|desktop/shell/gtk_shell.hpp|\"window_system.hpp\"|desktop/window_system.hpp|passes"
  "the window system stands on the core below the desktop core|desktop/shell/run.cpp|\"paths.hpp\"|src/paths.hpp|passes"
  "the desktop program starts the services through the service entry|desktop/main.cpp|\"gate/runner.hpp\"|src/gate/runner.hpp|passes"
  "the desktop program may not reach behind the service entry|desktop/main.cpp|<gate/service.hpp>|src/gate/service.hpp|refused"
  "the picture stands on nothing|desktop/picture/picture.cpp|\"config.hpp\"|desktop/config.hpp|refused"
  "the terminal may not include the desktop|src/cli/qr.cpp|\"../../desktop/commands/qr_svg.hpp\"|desktop/commands/qr_svg.hpp|refused"
  "a product file may not include the test kit|src/paths.cpp|\"../tests/support/testkit.hpp\"|tests/support/testkit.hpp|refused"
  "the test kit stands on the gate|tests/support/testkit.cpp|<gate/phones.hpp>|src/gate/phones.hpp|passes"
  "the test kit may not include a suite's kit|tests/support/testkit.cpp|\"../desktop/desktop_kit.hpp\"|tests/desktop/desktop_kit.hpp|refused"
  "the core's suites stand on the test kit|tests/unit/paths_test.cpp|\"testkit.hpp\"|tests/support/testkit.hpp|passes"
  "the core's suites may not include the desktop's suites' kit|tests/unit/paths_test.cpp|\"../desktop/desktop_kit.hpp\"|tests/desktop/desktop_kit.hpp|refused"
  "the gate's suites stand on the gate|tests/unit/gate/router_test.cpp|<gate/router.hpp>|src/gate/router.hpp|passes"
  "the gate's suites may not include the desktop|tests/unit/gate/router_test.cpp|\"../../../desktop/handle.hpp\"|desktop/handle.hpp|refused"
  "a desktop suite in a folder of its own stands on the desktop core|tests/desktop/tray/status_test.cpp|\"tray/status.hpp\"|desktop/tray/status.hpp|passes"
  "a desktop suite in a folder of its own finds the suites' kit|tests/desktop/commands/agent_test.cpp|\"desktop_kit.hpp\"|tests/desktop/desktop_kit.hpp|passes")

set(failures "")
set(number 0)
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 sentence)
  list(GET fields 1 from)
  list(GET fields 2 written)
  list(GET fields 3 to)
  list(GET fields 4 expected)
  math(EXPR number "${number} + 1")
  set(root ${WORK}/case-${number})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/${to} "// included\n")
  file(WRITE ${root}/${from} "#include <vector>\n#include ${written}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DMAP=${MAP} -P ${CHECK}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "refused")
    if(code EQUAL 0)
      list(APPEND failures "${sentence}: the check let ${from} include ${to}")
    elseif(NOT out MATCHES "${from} \\([^)]+\\) includes ${to} \\([^)]+\\)")
      list(APPEND failures "${sentence}: the refusal does not name ${from} and ${to}:\n${out}")
    endif()
  elseif(NOT code EQUAL 0)
    list(APPEND failures "${sentence}: the check refused it:\n${out}")
  endif()
endforeach()

# A folder given relative to the working folder is checked all the same.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=. -DMAP=${MAP} -P ${CHECK} WORKING_DIRECTORY ${WORK}/case-1
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(code EQUAL 0 OR NOT out MATCHES "src/doctor.cpp")
  list(APPEND failures "a relative folder: the wrong include of case 1 went through:\n${out}")
endif()

# The tree as it stands keeps the map.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${SOURCE} -DMAP=${MAP} -P ${CHECK}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT code EQUAL 0)
  list(APPEND failures "the project's own tree: ${out}")
endif()

if(failures)
  list(JOIN failures "\n" listed)
  message(FATAL_ERROR "${listed}")
endif()
message(STATUS "${number} cases and the project's own tree: as the map says")

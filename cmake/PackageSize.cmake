# Run by CPack once it has made the Debian package (CPACK_POST_BUILD_SCRIPTS): gives the
# package the Installed-Size that dpkg-gencontrol would give it. CPack's own count follows
# links, so each link in usr/bin weighed as much as the program it names and apt promised
# twice the space the files take. CPack offers no way to set the field, so it is rewritten
# in the package CPack made.

# dpkg-gencontrol's rule: a regular file or a link weighs its size (a link's size is the
# length of the path it holds) in KiB rounded up, and every other entry, directories and
# the package's top folder among them, 1 KiB. The package holds no hard links, which the
# rule would count once.
function(corvane_installed_size root out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  set(size 1)
  foreach(entry IN LISTS entries)
    set(path ${root}/${entry})
    if(IS_SYMLINK ${path})
      file(READ_SYMLINK ${path} target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY ${path})
      math(EXPR size "${size} + 1")
      continue()
    else()
      file(SIZE ${path} bytes)
    endif()
    math(EXPR size "${size} + (${bytes} + 1023) / 1024")
  endforeach()
  set(${out} ${size} PARENT_SCOPE)
endfunction()

function(corvane_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed ERROR_VARIABLE said)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed: ${said}")
  endif()
endfunction()

# The control member is made again around the new field; the other two members go back
# into the package as CPack wrote them, the files untouched and not compressed twice. The
# archive is written by binutils' ar, whose member names end in "/", as deb(5) allows.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(work ${package}.members)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/control ${work}/tree)
  corvane_run(ar x --output=${work} ${package})
  file(GLOB data RELATIVE ${work} ${work}/data.tar*)
  file(GLOB control_tar RELATIVE ${work} ${work}/control.tar*)
  corvane_run(tar -xf ${work}/${control_tar} -C ${work}/control)
  corvane_run(tar -xf ${work}/${data} -C ${work}/tree)
  corvane_installed_size(${work}/tree size)
  file(READ ${work}/control/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${size}\n" control "${control}")
  file(WRITE ${work}/control/control "${control}")
  corvane_run(tar -caf ${work}/${control_tar} --sort=name --owner=0 --group=0 --numeric-owner
    --mode=u=rwX,go=rX -C ${work}/control .)
  file(REMOVE ${package})
  corvane_run(ar rcD ${package} ${work}/debian-binary ${work}/${control_tar} ${work}/${data})
  file(REMOVE_RECURSE ${work})
endforeach()

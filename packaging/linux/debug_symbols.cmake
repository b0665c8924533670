# Run by cpack on the staged tree of the .deb, before it is packed: moves the
# executable's debug information into orv-update-dbgsym_VERSION_ARCH.ddeb beside
# the package, as Debian's own -dbgsym packages hold it: one file per build id
# under /usr/lib/debug/.build-id/, where gdb and debuginfod look. The staged
# executable is left stripped, naming that file in its .gnu_debuglink.
#
# CPack's own DEBUGINFO_PACKAGE writes the staging path into the md5sums, so
# the package is made here with dpkg-deb.
set(exe ${CPACK_TEMPORARY_DIRECTORY}/usr/bin/orv-update)
set(package orv-update-dbgsym)

function(orv_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${rc}): ${err}")
  endif()
  set(orv_out "${out}" PARENT_SCOPE)
endfunction()

orv_run(${CPACK_ORV_READELF} -n ${exe})
if(NOT orv_out MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${exe} has no build id (link with --build-id)")
endif()
set(build_id ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
set(debug_dir usr/lib/debug/.build-id/${CMAKE_MATCH_1})
set(debug_file ${debug_dir}/${CMAKE_MATCH_2}.debug)
orv_run(${CPACK_ORV_READELF} -S -W ${exe})
if(NOT orv_out MATCHES " \\.debug_info ")
  message(STATUS "CPack: - no ${package}: orv-update was built without -g")
  orv_run(${CPACK_ORV_OBJCOPY} --strip-unneeded --remove-section=.comment --remove-section=.note ${exe})
  return()
endif()

set(root ${CPACK_TOPLEVEL_DIRECTORY}/${package})
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root}/DEBIAN ${root}/${debug_dir} ${root}/usr/share/doc)
orv_run(${CPACK_ORV_OBJCOPY} --only-keep-debug --compress-debug-sections ${exe} ${root}/${debug_file})
file(CHMOD ${root}/${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
orv_run(${CPACK_ORV_OBJCOPY} --strip-unneeded --remove-section=.comment --remove-section=.note
        --add-gnu-debuglink=${root}/${debug_file} ${exe})
# The copyright and changelog are the package's own, as in Debian's -dbgsym packages.
file(CREATE_LINK orv-update ${root}/usr/share/doc/${package} SYMBOLIC)

file(MD5 ${root}/${debug_file} md5)
file(WRITE ${root}/DEBIAN/md5sums "${md5}  ${debug_file}\n")
file(SIZE ${root}/${debug_file} size)
math(EXPR installed_kib "(${size} + 1023) / 1024")
set(control "Package: ${package}
Source: orv-update
Version: ${CPACK_PACKAGE_VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}
Installed-Size: ${installed_kib}
Depends: orv-update (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
")
if(CPACK_DEBIAN_PACKAGE_HOMEPAGE)
  string(APPEND control "Homepage: ${CPACK_DEBIAN_PACKAGE_HOMEPAGE}\n")
endif()
string(APPEND control "Description: debug symbols for orv-update
Build-Ids: ${build_id}
")
file(WRITE ${root}/DEBIAN/control "${control}")
file(CHMOD ${root}/DEBIAN/control ${root}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Whatever the umask: dpkg-deb wants DEBIAN 0755, and so does Debian for the rest.
foreach(dir DEBIAN usr usr/lib usr/lib/debug usr/lib/debug/.build-id ${debug_dir} usr/share usr/share/doc)
  file(CHMOD ${root}/${dir} PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endforeach()

set(ddeb ${CPACK_PACKAGE_DIRECTORY}/${package}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.ddeb)
orv_run(${CPACK_ORV_DPKG_DEB} --root-owner-group -Zxz --build ${root} ${ddeb})
message(STATUS "CPack: - package: ${ddeb} generated.")

# Removes what `cmake --install` put in place, as its manifest lists it:
#   cmake --build BUILD --target uninstall     (with the same DESTDIR, if any)
# and the directories that are left empty by it (share/doc/orvex,
# lib/systemd/system, ...), but never the directories every system has
# (bin, share/man/man1, /etc/logrotate.d, ...), unless they are inside the
# DESTDIR staging tree, which is all ours. The state directory
# (/var/lib/orvex: the log) and the configuration (/etc/orvex) are the
# user's and stay; the README says how to remove them.
cmake_minimum_required(VERSION 3.18) # IN_LIST, in script mode too
set(manifest "${CMAKE_BINARY_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "${manifest} is missing: nothing was installed from this build directory")
endif()
file(STRINGS "${manifest}" files)
set(dirs "")
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  list(APPEND dirs "${dir}")
endforeach()

# Where the walk up stops: the root of the staging tree, or the system's own.
set(stop "$ENV{DESTDIR}/")
if("$ENV{DESTDIR}" STREQUAL "")
  foreach(keep / /etc /etc/logrotate.d /lib /usr /usr/local /usr/lib /usr/local/lib)
    list(APPEND stop "${keep}")
  endforeach()
  foreach(sub bin sbin lib share share/doc share/man share/man/man1 share/man/man5 share/man/man8 etc)
    list(APPEND stop "${CMAKE_INSTALL_PREFIX}/${sub}")
  endforeach()
endif()
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  while(IS_DIRECTORY "${dir}" AND NOT "${dir}/" IN_LIST stop AND NOT "${dir}" IN_LIST stop)
    file(GLOB entries LIST_DIRECTORIES true "${dir}/*") # dot files too
    if(entries)
      break()
    endif()
    message(STATUS "Removing ${dir}/")
    file(REMOVE_RECURSE "${dir}") # empty, as just seen
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()

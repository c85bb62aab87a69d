# Run by cpack twice, so that the packages' bytes do not depend on the builder's umask: before
# it packs the staged files (CPACK_PRE_BUILD_SCRIPTS), and once it has made the packages
# (CPACK_POST_BUILD_SCRIPTS).

# Before: every directory staged for the packages is the packages' own and gets 0755, the prefix
# too, which cpack itself creates. The files already have the modes that the install rules give.
if(NOT CPACK_PACKAGE_FILES)
  file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  return()
endif()

# After: the members of a .deb, an ar archive, carry the modes of the files that cpack made them
# from; each is given 0644, as dpkg-deb gives them.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" size)
  set(header 8)  # past the archive's magic, "!<arch>\n"
  while(header LESS size)
    # Each member has a header of 60 characters: its mode at 40, its size at 48.
    file(READ "${deb}" fields OFFSET ${header} LIMIT 60)
    string(SUBSTRING "${fields}" 48 10 memberSize)
    string(STRIP "${memberSize}" memberSize)
    math(EXPR mode "${header} + 40")
    execute_process(COMMAND printf "%-8s" 100644
                    COMMAND dd "of=${deb}" bs=1 seek=${mode} conv=notrunc status=none
                    COMMAND_ERROR_IS_FATAL ANY)
    # Members start at even offsets.
    math(EXPR header "${header} + 60 + ${memberSize} + ${memberSize} % 2")
  endwhile()
endforeach()

# Fails when a source file under any folder of FOLDERS (a ;-list of
# absolute paths) includes a file by a path that climbs with "../": every
# header is reached through the include folder of the library that owns it,
# so a climbing include would reach past the layers.
#   cmake -DFOLDERS=a;b -P no_climbing_includes.cmake
set(climbing "^[ \t]*#[ \t]*include[ \t]*[\"<][.][.]/")
set(found "")
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE files LIST_DIRECTORIES false
       ${folder}/*.h ${folder}/*.hpp ${folder}/*.c ${folder}/*.cpp ${folder}/*.inc)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "${climbing}")
    foreach(line IN LISTS lines)
      string(APPEND found "\n  ${file}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Includes that climb with \"../\":${found}")
endif()

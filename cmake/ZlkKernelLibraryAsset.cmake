# Build-time step of zlk_kernel_library (ZlkKernelLibrary.cmake), run with cmake -P:
#   -DMANIFEST=<manifest> -DOUTPUT=<asset> -DSHADERS=<name>=<spirv file>,...
# writes the manifest followed by one "spirv <name> <hex of the file's bytes>" line per shader, and
# touches OUTPUT only when its content changes.
file(READ ${MANIFEST} content)
string(REPLACE "," ";" shaders "${SHADERS}")
foreach(pair IN LISTS shaders)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ ${file} hex HEX)
  string(APPEND content "spirv ${name} ${hex}\n")
endforeach()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${content}")

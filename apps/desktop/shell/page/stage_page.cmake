# Copies the page's sources (not node_modules or dist) from SRC to DST; unchanged files keep
# their time stamps, so vite sees only real changes.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
list(FILTER files EXCLUDE REGEX "^(node_modules|dist|e2e)/")
foreach(f IN LISTS files)
  get_filename_component(dir ${DST}/${f} DIRECTORY)
  file(COPY ${SRC}/${f} DESTINATION ${dir})
endforeach()

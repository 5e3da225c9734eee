# Sourced by the sweeps: what the system's fonts are, as fontconfig lists
# them (file, index and family of each). fontconfig writes over a folder's
# cache when it reads the folder afresh, and a program short of memory or
# descriptors would leave a cache of the few fonts it managed to read, for
# every later program; a sweep must leave the list as it found it.
font_list() { fc-list --format '%{file}|%{index}|%{family}\n' | LC_ALL=C sort | md5sum; }

# One zip archive of FILES (relative to the current folder) into OUT.
file(ARCHIVE_CREATE OUTPUT ${OUT} PATHS ${FILES} FORMAT zip MTIME 0)

# The dictionary library's four modules, one source each (<module>.cpp). Read
# by the library's own build and by the fuzz targets, which compile the same
# sources.
set(DD_MODULES dd_data_dictionary dd_hash_functions dd_hashtable_size dd_lib_info)

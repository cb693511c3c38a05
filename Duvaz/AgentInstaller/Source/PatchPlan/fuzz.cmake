# libFuzzer targets: an install's archive through the archive scan, and the outside texts the plan's
# sections carry through the plan file.
duvaz_fuzz(duvaz_archivescan_fuzz SOURCES ArchiveScan_fuzz.cpp DEPS duvaz_patchplan CORPUS fuzz-corpus/archivescan)
duvaz_fuzz(duvaz_plansections_fuzz SOURCES PlanSections_fuzz.cpp DEPS duvaz_patchplan CORPUS fuzz-corpus/plansections)

# libFuzzer targets of the installer's parsers of outside bytes, beside the ones above.
# A file list's uninstall type and option message, and the attribute text made of them.
duvaz_fuzz(duvaz_uninstallinfo_fuzz SOURCES Script/UninstallInfo_fuzz.cpp DEPS duvaz_agentinstaller CORPUS Script/uninstall-corpus)
# A streamed or migrated repack's new archive: its tables, its MD5 list and the plan of its files.
duvaz_fuzz(duvaz_streamedplanning_fuzz SOURCES Jobs/StreamedPlanning_fuzz.cpp DEPS duvaz_agentinstaller CORPUS Jobs/streamedplanning-corpus)
# A migration's old archive, as a storage file, for the files it holds wholly.
duvaz_fuzz(duvaz_migratedarchive_fuzz SOURCES Jobs/MigratedArchive_fuzz.cpp DEPS duvaz_agentinstaller CORPUS Jobs/migrated-corpus)
# The installer data archive, extracted into the run's temporary data folder.
duvaz_fuzz(duvaz_installerdata_fuzz SOURCES Jobs/InstallerDataArchives_fuzz.cpp DEPS duvaz_agentinstaller CORPUS Jobs/installerdata-corpus)
# The manifest beside the tome, through the run's streaming set-up and shutdown.
duvaz_fuzz(duvaz_installerstreaming_fuzz SOURCES Engine/InstallerStreaming_fuzz.cpp DEPS duvaz_agentinstaller CORPUS Engine/streaming-corpus)
# The games' archive name patterns and language tables.
duvaz_fuzz(duvaz_gameanswers_fuzz SOURCES Products/GameAnswers_fuzz.cpp DEPS duvaz_patchplan CORPUS Products/fuzz-corpus/gameanswers)

# The installer's folders, lowest first: a folder includes and links only the folders before it.
set(DUVAZ_INSTALLER_FOLDERS Script Operations Targets Jobs Engine PatchPlan Products)

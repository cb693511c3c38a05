PatchIndex 3
TargetVersion 1.1.0.7
SetLauncher "$(InstallPath)\Launcher.app"
MigrationPatch
FileVersionLessThan Game.app 2.0.0.0 -1.-1.-1.-1
ComponentVersionEqualTo "M3.{Platform}" 1.0.17
Language enUS
ManifestFile http://x/m.xml

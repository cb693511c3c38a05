Universal
FileVersionEqualTo "a b.app" 1.2.3.4 0xFFFFFFFF.0.0.0
PatchType PTRToPTR
Component vtor-bin
DestBaseBuildNumber 5

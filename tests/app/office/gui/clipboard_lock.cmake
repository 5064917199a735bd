# Read by ctest: the clipboard snapshot tests own the display's clipboard, so they take turns with the
# window tests that use it. The LibreOffice tests under the display are slow as well as gui (a list of
# labels does not survive the test discovery, so it is set here).
set_tests_properties(ClipboardSnapshot.AnotherProgramsTypeSurvivesTheRoundTrip
                     ClipboardSnapshot.SeveralTypesOfThisProgramComeBackInOrder
                     ClipboardSnapshot.AnEmptyClipboardRestoresEmpty
                     DrawingFormatLive.ImpressCopiesACroppedPicture
                     RoundTripLive.GrabApplyAndGrabAgain
                     RoundTripLive.TheEntryInImpressStartsTheRoundTripOnTheSelectedPicture
                     PROPERTIES RESOURCE_LOCK display_clipboard)
set_tests_properties(DrawingFormatLive.ImpressCopiesACroppedPicture
                     RoundTripLive.GrabApplyAndGrabAgain
                     RoundTripLive.TheEntryInImpressStartsTheRoundTripOnTheSelectedPicture
                     PROPERTIES LABELS "gui;slow")

# Installation layout and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)
install(TARGETS pelko-clips RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelko-clips.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256 1024)
  set(icon ${CMAKE_SOURCE_DIR}/icons/pelko-clips-${size}.png)
  if(EXISTS ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME pelko-clips.png)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
# The package ships the optimised program without its debug symbols (the RelWithDebInfo build
# is 50 MB of them around a 3 MB program); the build folder keeps the unstripped one.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME pelko-clips)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pelkoclips")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pelko Clips - instant replay clipping for games")
set(CPACK_PACKAGE_CONTACT "Pelko Clips <support@pelkoclips.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, gstreamer1.0-plugins-good, gstreamer1.0-libav, xdg-utils")
# A Wayland session captures through the desktop's screen-cast portal.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-desktop-portal")
include(CPack)

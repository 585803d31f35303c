@echo off
rem Your own start-up script for Quilloven's command prompt tabs: it runs at
rem the start of every such tab, after the scripts in profile.d. Quilloven
rem writes this file only when it is missing, so your changes stay.

<?php

namespace App;

final class Application
{
    public const NAME = 'skeleton';
}

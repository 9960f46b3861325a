import '@fontsource/eb-garamond/400.css';
import '@fontsource/eb-garamond/400-italic.css';
import '@fontsource/eb-garamond/500.css';
import '@fontsource/im-fell-english-sc/400.css';
import './styles/app.css';
import './styles/shop.css';
import './styles/pages.css';
import './styles/phones.css';
import { start } from './ui/start';

start();
